#pragma once

// A minimal report for the plain C++ tests: failures are printed as they happen,
// each row counts once, and the exit code says whether anything failed.

#include <cstdio>
#include <string>

class Report
{
public:
    void beginRow(const std::string &name)
    {
        m_row = name;
        m_rowFailed = false;
    }

    // Returns ok, so a caller can stop a row early.
    bool expect(bool ok, const std::string &what)
    {
        if (!ok) {
            std::printf("FAIL %s: %s\n", m_row.c_str(), what.c_str());
            std::fflush(stdout);
            m_rowFailed = true;
        }
        return ok;
    }

    void endRow()
    {
        if (m_rowFailed)
            ++m_failed;
        else
            ++m_passed;
        std::printf("%s %s\n", m_rowFailed ? "----" : "ok  ", m_row.c_str());
        std::fflush(stdout);
    }

    int finish() const
    {
        std::printf("%d passed, %d failed\n", m_passed, m_failed);
        std::fflush(stdout);
        return m_failed == 0 && m_passed > 0 ? 0 : 1;
    }

private:
    std::string m_row;
    bool m_rowFailed = false;
    int m_passed = 0;
    int m_failed = 0;
};

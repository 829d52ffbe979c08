#pragma once

// Fixed when the installer is built; nothing here is read at run time.
namespace BuildConstants {
extern const char downloadHost[];
extern const char extraCaPem[];       // empty when no extra CA was given
// Comma-separated base64 Ed25519 keys; empty: packages are not checked.
extern const char packagePublicKeys[];
}

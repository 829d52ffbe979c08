#pragma once

// Fixed when the installer is built; nothing here is read at run time.
namespace BuildConstants {
extern const char downloadHost[];
extern const char extraCaPem[];       // empty when no extra CA was given
extern const char packagePublicKey[]; // base64 of the Ed25519 key; empty: packages are not checked
}

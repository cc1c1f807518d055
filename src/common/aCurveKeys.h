// CURVE keys of ZeroMQ's encryption for link sharing. A key pair lives in two
// files in the certificate format of CZMQ (and pyzmq): FILE holds the public
// key and may be handed out; FILE_secret holds both keys and stays with its
// owner. A server's directory holds its own pair and the public keys of the
// clients it admits (aServerAccess.h).
#pragma once

#include <cstddef>

#include "common/aError.h"

constexpr size_t aCURVE_KEY_TEXT = 41;  // a key in Z85 text (40 characters) and its NUL

// What a client link needs to reach a server that uses CURVE.
struct aCurveClientKeys {
  char serverKey[aCURVE_KEY_TEXT] = {};  // the server's public key
  char publicKey[aCURVE_KEY_TEXT] = {};
  char secretKey[aCURVE_KEY_TEXT] = {};
};

// A key pair from `file`'s "_secret" file, or a public key from `file`.
// aErrNotFound when the file cannot be read, aErrParse when it holds no valid key.
aErr aCurveKeys_LoadPair(const char* file, char publicKey[aCURVE_KEY_TEXT], char secretKey[aCURVE_KEY_TEXT]);
aErr aCurveKeys_LoadPublic(const char* file, char publicKey[aCURVE_KEY_TEXT]);

// Reads a client's key pair (from keyFile's "_secret" file) and the server's
// public key (from serverKeyFile, a public certificate).
aErr aCurveKeys_LoadClient(const char* keyFile, const char* serverKeyFile, aCurveClientKeys* keys);

// Writes a new key pair: `file` (the public certificate) and `file`_secret
// (readable by its owner only). Never replaces a file: refused when either
// is there (aErrDuplicate). `publicKey` (may be null) receives the public key's text.
aErr aCurveKeys_Generate(const char* file, char publicKey[aCURVE_KEY_TEXT]);

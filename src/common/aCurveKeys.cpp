// Reading and writing CURVE key pairs in CZMQ's certificate format.
#include "common/aCurveKeys.h"

#include <czmq.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kNoKey[] = "0000000000000000000000000000000000000000";  // what CZMQ reports for a missing key

// A text counts as a key only when it is present, exactly 40 characters long (aCURVE_KEY_TEXT less
// the NUL), not the marker above, and decodes as Z85 into 32 bytes; the decoded bytes are only a
// check and are thrown away.
bool _isKey(const char* text) {
  uint8_t binary[32];
  return text != nullptr && strlen(text) == aCURVE_KEY_TEXT - 1 && strcmp(text, kNoKey) != 0 &&
         zmq_z85_decode(binary, text) != nullptr;
}

// The public key of a certificate file, and its secret key when `secret` is
// given (CZMQ reads FILE_secret when it is there, else FILE).
aErr _load(const char* file, char publicKey[aCURVE_KEY_TEXT], char* secret) {
  // A null or empty name is refused before CZMQ is asked, so it gives aErrParam rather than
  // aErrNotFound.
  if (file == nullptr || file[0] == '\0') return aErrParam;
  zcert_t* certificate = zcert_load(file);
  if (certificate == nullptr) return aErrNotFound;
  // The public key is always checked but the secret only when asked for, so a public-only
  // certificate passes aCurveKeys_LoadPublic and fails aCurveKeys_LoadPair with aErrParse.
  aErr err = _isKey(zcert_public_txt(certificate)) ? aErrNone : aErrParse;
  if (err == aErrNone && secret != nullptr && !_isKey(zcert_secret_txt(certificate))) err = aErrParse;
  // The caller's buffers are written only when every requested key is valid, so a failed load
  // leaves them as they were; snprintf bounds each copy to 40 characters and the NUL.
  if (err == aErrNone) {
    snprintf(publicKey, aCURVE_KEY_TEXT, "%s", zcert_public_txt(certificate));
    if (secret != nullptr) snprintf(secret, aCURVE_KEY_TEXT, "%s", zcert_secret_txt(certificate));
  }
  zcert_destroy(&certificate);
  return err;
}

// Creates `path` with `text`, never following a link or replacing a file.
aErr _writeNew(const std::string& path, const std::string& text, mode_t mode) {
  // O_CREAT with O_EXCL fails with EEXIST when anything is at the path, so an existing file gives
  // aErrDuplicate; every other open failure is reported as aErrPermission.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? aErrDuplicate : aErrPermission;
  // A short write counts as a failure, with no retry.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = close(fd) == 0;
  if (written && closed) return aErrNone;
  // The partial file is removed so that a later call is not refused with aErrDuplicate.
  unlink(path.c_str());
  return aErrWrite;
}

// The text has a header comment, a blank line, then a metadata section and a curve section with
// each key quoted; the secret-key line is left out when secretKey is null.
std::string _certificate(const char* title, const char* publicKey, const char* secretKey) {
  std::string text = std::string("#   ZeroMQ CURVE ") + title + " Certificate (made by wfshare --keygen)\n\n";
  text += "metadata\ncurve\n    public-key = \"" + std::string(publicKey) + "\"\n";
  if (secretKey != nullptr) text += "    secret-key = \"" + std::string(secretKey) + "\"\n";
  return text;
}

}  // namespace

aErr aCurveKeys_LoadPair(const char* file, char publicKey[aCURVE_KEY_TEXT], char secretKey[aCURVE_KEY_TEXT]) {
  if (publicKey == nullptr || secretKey == nullptr) return aErrParam;
  return _load(file, publicKey, secretKey);
}

aErr aCurveKeys_LoadPublic(const char* file, char publicKey[aCURVE_KEY_TEXT]) {
  if (publicKey == nullptr) return aErrParam;
  return _load(file, publicKey, nullptr);
}

aErr aCurveKeys_LoadClient(const char* keyFile, const char* serverKeyFile, aCurveClientKeys* keys) {
  if (keys == nullptr) return aErrParam;
  aCurveClientKeys loaded;
  // Both files load into a local copy, and *keys is assigned only when both succeed, so a failure
  // leaves the caller's keys untouched.
  aErr err = _load(keyFile, loaded.publicKey, loaded.secretKey);
  if (err == aErrNone) err = _load(serverKeyFile, loaded.serverKey, nullptr);
  if (err == aErrNone) *keys = loaded;
  return err;
}

aErr aCurveKeys_Generate(const char* file, char publicKey[aCURVE_KEY_TEXT]) {
  if (file == nullptr || file[0] == '\0') return aErrParam;
  if (!zmq_has("curve")) return aErrUnimplemented;
  char generatedPublic[aCURVE_KEY_TEXT] = {};
  char generatedSecret[aCURVE_KEY_TEXT] = {};
  if (zmq_curve_keypair(generatedPublic, generatedSecret) != 0) return aErrResource;
  const std::string path(file);
  // The secret first: a public file alone would look like a finished pair.
  aErr err = _writeNew(path + "_secret", _certificate("**Secret**", generatedPublic, generatedSecret), 0600);
  if (err == aErrNone) {
    err = _writeNew(path, _certificate("Public", generatedPublic, nullptr), 0644);
    // A refused public file also removes the secret file just created, so no half pair is left
    // behind.
    if (err != aErrNone) unlink((path + "_secret").c_str());
  }
  if (err == aErrNone && publicKey != nullptr) snprintf(publicKey, aCURVE_KEY_TEXT, "%s", generatedPublic);
  // The secret's stack copy is cleared whether or not the files were written.
  memset(generatedSecret, 0, sizeof generatedSecret);
  return err;
}

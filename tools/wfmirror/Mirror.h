// The update server's answers, read from a firmware directory (layout in
// README.md). Knows nothing of HTTP: one query's parameters in, one status and
// body out, so every answer is decided in one place.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "AnswerBody.h"
#include "RootDirectory.h"
#include "VersionCache.h"

struct MirrorAnswer {
  int status;
  AnswerBody body;
};

class Mirror {
 public:
  // `note` receives the mirror's remarks on its directory (files it skips).
  Mirror(RootDirectory root, std::function<void(const std::string&)> note);

  // `params` are the query's parameters, decoded, as many times as given.
  MirrorAnswer Answer(const std::multimap<std::string, std::string>& params) const;

 private:
  RootDirectory root;
  mutable VersionCache versions;
};

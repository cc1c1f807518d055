// The command line: the input's NUL-separated words are the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "log/Log.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

// Every callback does nothing, so nothing that _get_params reports about the arguments is printed.
class SilentDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"updater"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    // A zero byte ends a word, so "-b\07" gives "-b" and "7"; two zeros in a row make an empty
    // word, and the last word is pushed even when empty.
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  // argv points into the strings held by words, which must stay unchanged until _get_params
  // returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  SilentDisplay display;
  Parameters params;
  _get_params(display, static_cast<int>(words.size()), argv.data(), &params);
  Log::DeactivatePackage(0xFFFFFFFF);  // -X must not switch logging on for the next input
  return 0;
}

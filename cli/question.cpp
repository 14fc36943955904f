#include "cli/question.h"

#include <cctype>
#include <cerrno>

bool AnswerIsYes(const std::string& line) {
  size_t b = 0, e = line.size();
  while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  std::string word;
  for (size_t i = b; i < e; ++i) word += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  return word == "y" || word == "yes";
}

Answer AskYesNo(const char* question, std::FILE* in, std::FILE* out, bool (*interrupted)(), bool echo,
                void (*awaitStop)()) {
  std::fprintf(out, "%s [y/N] ", question);
  std::fflush(out);
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      // A signal cuts the read short (the handler is installed without
      // SA_RESTART); anything else is the end of the input.
      const bool cut = std::ferror(in) && errno == EINTR;
      std::clearerr(in);
      if (interrupted != nullptr && interrupted()) return Answer::kInterrupted;
      if (cut) continue;
      if (awaitStop != nullptr && interrupted != nullptr) {
        awaitStop();
        if (interrupted()) return Answer::kInterrupted;
      }
      std::fprintf(out, "%s\n", echo ? line.c_str() : "");
      return AnswerIsYes(line) ? Answer::kYes : Answer::kNo;  // a last line without its newline counts
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (echo) std::fprintf(out, "%s\n", line.c_str());
  return AnswerIsYes(line) ? Answer::kYes : Answer::kNo;
}

// Talvern host framework: the string class used by stream metadata.
#pragma once

#include <string>

class TalvernString {
  public:
    TalvernString();
    TalvernString(const char *text);
    TalvernString(const TalvernString &other);
    TalvernString &operator=(const TalvernString &other);
    ~TalvernString();

    const char *CString() const;
    unsigned long Length() const;
    void Append(char c);
    void Clear();
    bool operator==(const TalvernString &other) const;

  private:
    std::string text_;
};

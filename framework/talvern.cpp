// A small stand-in for the Talvern host framework (libTalvern.so): the out-of-line parts of
// its string, stream and codec classes, enough to build, load and run codec plug-ins.
#include "TalvernAudioCodec.h"
#include "TalvernString.h"

// Strings forward to text_, and the stream and codec bases give fixed answers, apart from GetLine,
// which builds lines from the stream's own ReadBytes.
TalvernString::TalvernString() = default;
// A null pointer gives an empty string, because text_ cannot be built from null.
TalvernString::TalvernString(const char *text) : text_(text ? text : "") {}
TalvernString::TalvernString(const TalvernString &other) = default;
TalvernString &TalvernString::operator=(const TalvernString &other) = default;
TalvernString::~TalvernString() = default;
const char *TalvernString::CString() const
{
    // Points into text_ itself, so it holds only until the string is changed or destroyed.
    return text_.c_str();
}
unsigned long TalvernString::Length() const
{
    return text_.size();
}
void TalvernString::Append(char c)
{
    text_.push_back(c);
}
void TalvernString::Clear()
{
    text_.clear();
}
bool TalvernString::operator==(const TalvernString &other) const
{
    return text_ == other.text_;
}

TalvernStream::TalvernStream() = default;
TalvernStream::~TalvernStream() = default;

bool TalvernStream::GetLine(TalvernString &line)
{
    // Cleared before reading, so a false return leaves the line empty.
    line.Clear();
    char c;
    // Counts the newline too, which tells an empty line from the end: "a\n\nb" yields "a", "",
    // "b", then false.
    unsigned long taken = 0;
    while (ReadBytes(1, &c) == 1) {
        ++taken;
        if (c == '\n')
            return true;
        line.Append(c);
    }
    return taken != 0;
}

// Plain streams keep no metadata.
bool TalvernStream::AddMetadata(const TalvernString &, const TalvernString &)
{
    return false;
}
bool TalvernStream::RemoveMetadata(const TalvernString &)
{
    return false;
}
void TalvernStream::RemoveAllMetadata() {}
bool TalvernStream::LookupMetadata(const TalvernString &, TalvernString &) const
{
    return false;
}
bool TalvernStream::EnumerateMetadata(bool (*)(const TalvernString &, const TalvernString &, void *),
                                      void *) const
{
    // With no entries to visit, the enumeration completes without calling back.
    return true;
}

TalvernAudioCodecFace::~TalvernAudioCodecFace() = default;
TalvernAudioCodec::TalvernAudioCodec() = default;
TalvernAudioCodec::~TalvernAudioCodec() = default;
TalvernStream *TalvernAudioCodec::GetOutputStream()
{
    // The codec is its own output stream, so the pointer lives exactly as long as the codec.
    return this;
}

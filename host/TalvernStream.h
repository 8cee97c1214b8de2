// Talvern host framework: the byte-stream interface every stream and codec offers.
#pragma once

class TalvernString;

class TalvernStream {
  public:
    TalvernStream();
    virtual ~TalvernStream();

    virtual unsigned long long GetSize() = 0;
    virtual unsigned long long GetPosition() = 0;
    // Returns non-zero when the stream now stands at the given position.
    virtual int SeekToPosition(unsigned long long position) = 0;
    // Copies up to count bytes from the current position to destination, advances the
    // position by as many and returns how many were copied: count while data lasts.
    virtual unsigned long ReadBytes(unsigned long count, void *destination) = 0;
    // Reads up to and excluding the next line feed; false at the end of data.
    virtual bool GetLine(TalvernString &line);
    virtual bool AddMetadata(const TalvernString &key, const TalvernString &value);
    virtual bool RemoveMetadata(const TalvernString &key);
    virtual void RemoveAllMetadata();
    virtual bool LookupMetadata(const TalvernString &key, TalvernString &value) const;
    virtual bool EnumerateMetadata(bool (*visit)(const TalvernString &key, const TalvernString &value,
                                                 void *user),
                                   void *user) const;

    TalvernStream(const TalvernStream &) = delete;
    TalvernStream &operator=(const TalvernStream &) = delete;
};

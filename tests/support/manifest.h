// The rows of the corpus manifest (MANIFEST.tsv beside the real WavPack files): what the
// plug-in must answer for each file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ManifestRow {
    std::string file;   // file name inside the corpus folder
    std::string path;   // corpus folder + "/" + file
    bool opens = false; // expect "open": SetInputStream succeeds; "refuse": it fails
    // The columns below hold 0 (numbers) or "" (texts) where the manifest gives "-".
    uint32_t sample_rate = 0;
    uint32_t num_channels = 0;
    uint32_t bits_per_sample = 0;
    uint32_t bytes_per_sample = 0;
    uint32_t total_samples = 0;
    uint32_t duration_ms = 0;
    uint32_t frames = 0;     // frames delivered until ReadBytes returns a short count
    uint32_t crc_errors = 0; // WavpackGetNumErrors once everything is read
    std::string pcm_md5;     // MD5 of all delivered PCM bytes, 32 lower-case hex digits
    std::string error_line;  // the standard error line of a refusal, without its line feed
    std::string note;
    std::string source;
};

// Every row of dir/MANIFEST.tsv in file order; empty when it cannot be read. Columns are
// found by the names in its first line.
std::vector<ManifestRow> read_manifest(const std::string &dir);

// The rows of the corpus beside the project whose files open, or whose files are refused.
std::vector<ManifestRow> corpus_rows(bool opens);

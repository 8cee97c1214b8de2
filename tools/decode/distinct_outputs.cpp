#include "distinct_outputs.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transcode.h"

namespace {

// A file as it can be compared: its path with the folder resolved (symbolic links, "..", "./"),
// and its device and inode when it exists.
struct FileKey {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool same(const FileKey &other) const
    {
        return path == other.path ||
               (exists && other.exists && device == other.device && inode == other.inode);
    }
};

FileKey key_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    FileKey key;
    char resolved[PATH_MAX];
    key.path = (realpath(folder.c_str(), resolved) ? std::string(resolved) : folder) + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        key.exists = true;
        key.device = info.st_dev;
        key.inode = info.st_ino;
    }
    return key;
}

} // namespace

bool outputs_are_distinct(const Options &options)
{
    if (options.action != Action::decode || options.inputs.size() < 2)
        return true;
    std::vector<FileKey> inputs, outputs;
    std::vector<std::string> output_names;
    for (const std::string &input : options.inputs) {
        inputs.push_back(key_of(input));
        output_names.push_back(planned_output(options, input));
        outputs.push_back(key_of(output_names.back()));
    }
    bool distinct = true;
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = 0; j < outputs.size(); ++j) {
            if (j == i)
                continue;
            if (j > i && outputs[i].same(outputs[j])) {
                std::fprintf(stderr,
                             "talvern-decode: %s and %s would both be written to %s: nothing is decoded\n",
                             options.inputs[i].c_str(), options.inputs[j].c_str(), output_names[i].c_str());
                distinct = false;
            } else if (outputs[i].same(inputs[j])) {
                std::fprintf(stderr,
                             "talvern-decode: %s would be written to %s, which is the input %s: nothing is "
                             "decoded\n",
                             options.inputs[i].c_str(), output_names[i].c_str(), options.inputs[j].c_str());
                distinct = false;
            }
        }
    }
    return distinct;
}

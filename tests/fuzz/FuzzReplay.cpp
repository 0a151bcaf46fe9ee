// Runs a libFuzzer target over files and folders of inputs, for builds
// without libFuzzer: each file is one input, a folder's files in name order.
// A failing check aborts, as it does under the fuzzer.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Resolves all arguments before running anything, so a path that collect() cannot open ends the
// program with status 2 and no input run. main() then hands each listed file's bytes to the target
// in this one process. State the target keeps static therefore carries over between inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size);

namespace
{

// Recurses into subfolders; on false, files may already hold part of the tree.
bool collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode))
    {
        files.push_back(path);
        return true;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    // Skipping names with a leading dot also drops "." and "..", which would otherwise recurse
    // endlessly.
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            found.push_back(path + "/" + entry->d_name);
    ::closedir(dir);
    // readdir() promises no order; this one is bytewise, so a10 runs before a2.
    std::sort(found.begin(), found.end());
    for (const std::string& each : found)
        if (!collect(each, files))
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        if (!collect(argv[i], files))
        {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    // collect() accepts an empty folder, so without this a run over nothing would pass.
    if (files.empty())
    {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 2;
    }
    for (const std::string& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        std::printf("ran %s (%zu bytes)\n", file.c_str(), bytes.size());
    }
    std::printf("%zu inputs, no fault\n", files.size());
    return 0;
}

// Default libFuzzer flags for the targets here, added from LLVMFuzzerInitialize (which runs before
// libFuzzer parses its flags and may change them) unless the command line sets the same flag.
//
// The targets build several requests from one input and stop when it is used up, so they need
// inputs of a few hundred bytes from the start: libFuzzer's default length control would keep them
// at a few bytes for most of a short run.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace mirlts_fuzz {

inline void add_default_flags(int* argc, char*** argv, const std::vector<const char*>& defaults) {
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    for (const char* flag : defaults) {
        std::string name(flag, strchr(flag, '=') - flag + 1);  // "-len_control="
        bool given = false;
        for (int i = 1; i < *argc; ++i) given = given || strncmp((*argv)[i], name.c_str(), name.size()) == 0;
        if (!given) args.push_back(const_cast<char*>(flag));
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

}  // namespace mirlts_fuzz

// Command-line options as the usual Linux tools take them: `--name value`, `--name=value`, `-n value`,
// `-nvalue`, flags bundled (`-jv`), and `--` ending the options. Both tools parse with it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirlts::cli {

struct Option {
    const char* name;  // long name without the dashes
    char short_name;   // 0: none
    // Optional: --name=value, or --name value when the next word is no option; else no value.
    enum Arg { None, Required, Optional } arg;
};

struct Parsed {
    struct Item {
        std::string name;  // the long name
        std::optional<std::string> value;
    };
    std::vector<Item> options;  // in the order given
    std::vector<std::string> operands;
    std::string error;  // set when the command line is wrong; the rest is then incomplete
};

Parsed parse(int argc, char** argv, const std::vector<Option>& options);

}  // namespace mirlts::cli

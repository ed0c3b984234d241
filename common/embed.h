#pragma once
// Files compiled into a program (see kyv_embed in cmake/kyv.cmake).
#include <string_view>
#include <vector>

namespace kyv::embed {

struct File {
    std::string_view path;  // relative, with "/" separators
    std::string_view data;
};

}  // namespace kyv::embed

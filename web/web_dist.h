#pragma once
// The built web UI, compiled into the program (target web_dist).
#include <vector>

#include "common/embed.h"

namespace kyv::embed {

// Every file of the built page, paths relative to its root ("index.html", "assets/...").
const std::vector<File>& web_dist_files();

}  // namespace kyv::embed

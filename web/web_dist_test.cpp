/*
 * Checks the embedded web page for consistency: one pass over the files collects their paths and
 * the index text, which is then searched for links to compare with those paths.
 */
#include "web/web_dist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(WebDist, EmbedsTheBuiltPageAndEveryAssetItLinks) {
    const auto& files = kyv::embed::web_dist_files();
    std::set<std::string> paths;
    std::string index;
    for (const auto& f : files) {
        EXPECT_FALSE(f.data.empty()) << f.path;
        EXPECT_FALSE(f.path.ends_with(".map")) << "source map embedded: " << f.path;
        EXPECT_FALSE(f.path.starts_with("/")) << f.path;
        paths.insert(std::string(f.path));
        if (f.path == "index.html") index = std::string(f.data);
    }
    // Stops the test here, as the checks below need the page text; an empty index.html fails the
    // same way as an absent one.
    ASSERT_FALSE(index.empty()) << "index.html missing";
    EXPECT_NE(index.find("<title>Taskdeck</title>"), std::string::npos);
    EXPECT_NE(index.find("id=\"app\""), std::string::npos);

    // Every root-relative link of the page names an embedded file.
    std::regex link(R"re((?:src|href)="/([^"]+)")re");
    int links = 0;
    for (auto it = std::sregex_iterator(index.begin(), index.end(), link); it != std::sregex_iterator(); ++it) {
        ++links;
        // The capture leaves out the leading slash, so "/assets/a.js" is looked up as
        // "assets/a.js", the form of the embedded paths.
        EXPECT_TRUE(paths.contains((*it)[1].str())) << "not embedded: " << (*it)[1].str();
    }
    // Without a minimum, a page with no matching links would skip the loop and pass.
    EXPECT_GE(links, 3);  // icon, script, stylesheet

    // The generated ProService module is an asset of its own.
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
        return p.starts_with("assets/proService-") && p.ends_with(".js");
    }));
}

}  // namespace

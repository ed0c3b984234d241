// A 10 MiB task image saved through the page's bridge (SaveTodoImage with the image's data URL, as
// the page sends it: 13 MiB of JSON) against a headless kyv-todo, from the request to its answer,
// beside what the save cannot avoid: the same data URL's Base64 decoded, written to a new file in
// the same folder and synced, run by run in turn. Then the save beside the bridge's transport
// alone: a body of the same size that is not JSON, read whole and refused.
//   bench_image [runs]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/start/headless.h"
#include "bench/stats.h"
#include "common/crypto.h"
#include "common/json.h"

namespace fs = std::filesystem;
using namespace kyv;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    fs::path home = fs::temp_directory_path() / ("kyv-bench-image-" + RandomHex(8));
    fs::create_directories(home / "cfg");
    auto app = bench::StartToFirstPage(home);

    // A PNG signature, then bytes that do not compress: 10 MiB, the largest image a task takes.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    while (bytes.size() < (10u << 20)) bytes += RandomBytes(4096);
    bytes.resize(10u << 20);
    const std::string url = "data:image/png;base64," + Base64Encode(bytes);
    std::string body = R"({"name":"taskdeck/controller.Controller.SaveTodoImage","args":[)";
    json::AppendString(body, url);
    body += "]}";

    httplib::Client cli("127.0.0.1", app.port);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(60);
    cli.set_write_timeout(60);
    const httplib::Headers headers{{platform::desktop::kSecretHeader, app.secret}, {"Origin", app.origin}};
    fs::path attachments;
    auto save = [&] {
        auto r = cli.Post("/_kyv/call", headers, body, "application/json");
        if (!r || r->status != 200) bench::Die("save failed: " + (r ? r->body : std::string("no answer")));
        auto answer = json::Parse(r->body);
        const Json* name = answer ? json::Member(*answer, "result") : nullptr;
        if (!name || !name->is_string()) bench::Die("save answered " + r->body);
        if (attachments.empty())
            for (const auto& e : fs::recursive_directory_iterator(home / "cfg"))
                if (e.path().filename() == name->get<std::string>()) attachments = e.path().parent_path();
    };
    save();  // the folder, and a first call of the method
    if (attachments.empty()) bench::Die("saved image not found");
    int n = 0;
    auto floor = [&] {
        auto decoded = Base64Decode(std::string_view(url).substr(url.find(',') + 1));
        if (!decoded) bench::Die("decode: " + decoded.error().message);
        std::string path = (attachments / ("floor-" + std::to_string(n++) + ".png")).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) bench::Die("create " + path);
        for (std::size_t off = 0; off < decoded->size();) {
            ssize_t w = ::write(fd, decoded->data() + off, decoded->size() - off);
            if (w <= 0) bench::Die("write " + path);
            off += static_cast<std::size_t>(w);
        }
        if (::fsync(fd) != 0) bench::Die("sync " + path);
        ::close(fd);
    };
    // Every run starts from an empty folder, so neither side pays for the other's files.
    auto clear = [&] {
        for (const auto& e : fs::directory_iterator(attachments)) fs::remove(e.path());
    };
    std::string refused = "x" + body.substr(1);
    auto transport = [&] {
        auto r = cli.Post("/_kyv/call", headers, refused, "application/json");
        if (!r || r->status != 400) bench::Die("the body that is not JSON was not refused");
    };
    auto p = bench::Alternate(runs, save, floor, clear);
    auto t = bench::Alternate(runs, save, transport, clear);
    std::printf("task image of 10 MiB (%zu bytes of JSON), median of %d runs:\n", body.size(), runs);
    bench::PrintPaired("SaveTodoImage through the bridge", p, "limit: Base64 decode + write + fsync");
    std::printf("  goal: ratio 1.3\n");
    bench::PrintPaired("SaveTodoImage through the bridge", t, "the same size refused unparsed");
    // Both medians of the second pass, beside the first pass's limit.
    const double beyond = t.figure - t.limit;
    bench::PrintPaired("  the save beyond that transport", {beyond, p.limit, p.limit > 0 ? beyond / p.limit : 0},
                       "limit: Base64 decode + write + fsync");
    bench::Stop(app.child);
    fs::remove_all(home);
    return 0;
}

// Update download throughput: the updater fetching a package from a local fake site (check,
// transfer to disk, SHA-256 verification) beside curl fetching the same file from the same site in
// the same run, each as a process of its own, with the peak memory of each process for two
// package sizes.
//   bench_update [sizes in MiB ...]   (default: 50 200)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "testing/raw_server.h"
#include "todo/pro/update/update.h"

extern char** environ;

using namespace kyv;
using namespace kyv::todo::pro;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// One package at a time: the catalogue names it, the file is sent with sendfile.
struct Site {
    // Guards the three fields below: main replaces them for each package while Answer reads them
    // for the server.
    std::mutex mu;
    std::string path, sha;
    int64_t size = 0;

    // Takes the target between the first two spaces, so "GET /api/x HTTP/1.1" yields "/api/x". Any
    // target outside /api/ receives the package, which is how the updater and curl get the same
    // bytes. The lock stays held through the whole transfer, so the package cannot change halfway
    // and answers go out one after another.
    void Answer(int fd, const std::string& head) {
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::lock_guard lk(mu);
        if (target.starts_with("/api/")) {
            // Doubled braces are fmt's escape for a literal one; the two single pairs take the
            // size and the hash, which describe the very file sent below.
            std::string body = fmt::format(
                R"({{"data":{{"packages":[{{"channel":"stable","environment":"sandbox","versionId":1,"appKey":"kyv-todo",)"
                R"("platform":"linux-amd64","productVersion":"9.0.0","fileUrl":"/files/kyv-todo.tar.gz","fileSize":{},)"
                R"("sha256Hash":"{}"}}]}}}})",
                size, sha);
            kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
            return;
        }
        kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size));
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // sendfile advances `off` itself and may send less than asked, so the loop asks again for
        // the rest. An error or an early end of the file stops it.
        off_t off = 0;
        while (off < size)
            if (::sendfile(fd, in, &off, static_cast<std::size_t>(size - off)) <= 0) break;
        ::close(in);
    }
};

// The defaults describe a child that could not be started; main counts any status other than 0 as
// a failed run.
struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

// Starts the program, waits for it and measures it from outside. The time runs from before the
// spawn to after the wait, so process startup counts for each side alike. The pointers in `args`
// borrow from `argv`, which outlives the call.
Run Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    Run r;
    auto t0 = Steady::now();
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
    int status = 0;
    // wait4 reports the usage of this one child. getrusage(RUSAGE_CHILDREN) would instead give the
    // largest peak among the children waited for so far, mixing the updater's memory with curl's.
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    r.max_rss_kib = ru.ru_maxrss;
    // A child ended by a signal has no exit code and becomes -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The child: one download from check to "ready".
int Fetch(const std::string& base, const std::string& cache) {
    // Environment, channel and platform repeat the values in the catalogue entry that Answer
    // sends, and this version is below the 9.0.0 offered there.
    update::Config c;
    c.Version = "1.0.0";
    c.Environment = "sandbox";
    c.APIBase = base;
    c.CacheDir = cache;
    c.Release.Channel = "stable";
    c.Release.Platform = "linux-amd64";
    update::Service s(c);
    s.StartDownload();
    // The outcome is learned by polling, so the stage must already be one of the two waiting ones
    // when StartDownload returns; any other stage except "ready" counts as failure. The short
    // sleep limits how much the polling adds to the measured time.
    for (;;) {
        auto st = s.GetState();
        if (st.Stage == "ready") return 0;
        if (st.Stage != "downloading" && st.Stage != "verifying") {
            std::fprintf(stderr, "download ended %s %s\n", st.Stage.c_str(), st.ErrorCode.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The program is also its own child: main starts it again in this form to measure the updater
    // alone. The test comes before the sizes are parsed, since these arguments are not numbers.
    if (argc == 4 && std::string(argv[1]) == "--fetch") return Fetch(argv[2], argv[3]);
    std::vector<int64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {50, 200};
    const int runs = 3;

    fs::path home = bench::TempHome("bench-update");
    fs::create_directories(home);
    Site site;
    // The handler refers to `site`, which is declared first and so destroyed after the server.
    kyv::testing::RawServer server([&](int fd, const std::string& head) { site.Answer(fd, head); });
    std::string self = fs::read_symlink("/proc/self/exe").string();

    std::printf("update download from a local fake site, %d runs each (median); each side is a process of its own\n", runs);
    std::printf("%8s  %22s  %22s  %6s  %14s  %14s  %22s  %6s\n", "MiB", "updater (check+get+SHA)", "curl -o (same file)",
                "ratio", "updater RSS", "curl RSS", "curl+sha256sum+sync", "ratio");
    for (int64_t mib : sizes) {
        fs::path file = home / fmt::format("pkg-{}.bin", mib);
        {
            // Seeding with the size gives the same bytes on every run of the benchmark.
            std::mt19937_64 rng(static_cast<uint64_t>(mib));
            std::ofstream out(file, std::ios::binary);
            std::vector<uint64_t> block(8192);
            // One block is 8192 words of 8 bytes, or 65536 bytes. A MiB is 16 blocks, so 50 MiB
            // takes 800 and the file ends exactly at the size announced.
            for (int64_t written = 0; written < mib << 20; written += 65536) {
                for (auto& w : block) w = rng();
                out.write(reinterpret_cast<const char*>(block.data()), 65536);
            }
        }
        {
            std::ifstream in(file, std::ios::binary);
            Sha256Hasher h;
            std::vector<char> buf(1 << 20);
            // A short last read fails but still leaves bytes in the buffer, so gcount decides
            // whether there is something left to hash.
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
                h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
            // Path, size and hash change together under the lock, after the file is complete, so
            // the catalogue never describes another package than the one served.
            std::lock_guard lk(site.mu);
            site.path = file.string();
            site.size = mib << 20;
            site.sha = HexEncode(h.Final());
        }
        // The same work with the shell's tools: fetch, hash the file on disk, make it durable.
        std::vector<double> ours, theirs, tools;
        long ours_rss = 0, curl_rss = 0;
        for (int i = 0; i < runs; ++i) {
            fs::path cache = home / "cache";
            // Each updater run starts without a cache, so an earlier download cannot shorten it.
            fs::remove_all(cache);
            Run a = Spawn({self, "--fetch", server.url(), cache.string()});
            fs::remove_all(cache);
            fs::path out = home / "curl.out";
            Run b = Spawn({"curl", "-s", "-f", "-o", out.string(), server.url() + "/files/kyv-todo.tar.gz"});
            fs::remove(out);
            // The "sh" after the script becomes $0, which makes the output file $1 and the URL $2.
            // The && chain lets a failure of any step reach the exit status.
            Run c = Spawn({"sh", "-c", "curl -s -f -o \"$1\" \"$2\" && sha256sum \"$1\" >/dev/null && sync \"$1\"", "sh",
                           out.string(), server.url() + "/files/kyv-todo.tar.gz"});
            fs::remove(out);
            // One failed run ends the benchmark, since its time would distort the median. This
            // early return has to remove the temporary files itself.
            if (a.status != 0 || b.status != 0 || c.status != 0) {
                std::fprintf(stderr, "a run failed (updater %d, curl %d, tools %d)\n", a.status, b.status, c.status);
                fs::remove_all(home);
                return 1;
            }
            ours.push_back(a.seconds);
            theirs.push_back(b.seconds);
            tools.push_back(c.seconds);
            // Memory keeps the highest peak of the runs, while the times below use the median.
            ours_rss = std::max(ours_rss, a.max_rss_kib);
            curl_rss = std::max(curl_rss, b.max_rss_kib);
        }
        // A ratio above 1 means the updater was slower: 0.100 s against curl's 0.080 s for 50 MiB
        // prints 500 and 625 MiB/s and 1.25x.
        double o = bench::Median(ours), t = bench::Median(theirs), w = bench::Median(tools);
        double mbps_o = static_cast<double>(mib) / o, mbps_t = static_cast<double>(mib) / t;
        std::printf("%8lld  %9.3f s %7.0f MiB/s  %9.3f s %7.0f MiB/s  %5.2fx  %10ld KiB  %10ld KiB  %9.3f s %7.0f MiB/s  %5.2fx\n",
                    static_cast<long long>(mib), o, mbps_o, t, mbps_t, o / t, ours_rss, curl_rss, w,
                    static_cast<double>(mib) / w, o / w);
        fs::remove(file);
    }
    // The goal is printed but not checked; the exit status stays 0 whatever the ratios.
    std::printf("goal: the updater within 2x of curl; its peak memory the same for every size\n");
    fs::remove_all(home);
    return 0;
}

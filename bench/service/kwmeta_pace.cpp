// kwmeta against its peers over one corpus, as whole processes: each program is given every
// file of the corpus on one command line and timed from its start to its exit (wall), with
// the CPU (user + system) of every process it made, the metadata service kwmeta starts
// included. Runs are paired and interleaved (each run times every program once, in an order
// that turns from run to run); of a few rounds, the quietest (lowest sum of medians) is the
// one reported, with the machine's load.
//
// Usage: kwmeta_pace [--runs N] [--rounds N] CORPUS NAME=COMMAND...
//   e.g. kwmeta_pace corpus/ kwmeta=build/tools/kwmeta/kwmeta taglib=build/bench/service/taglib_peer
// The first program is the one the others are compared with.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Program {
    std::string name, command;
};

struct Timing {
    double wall = 0, cpu = 0;
    bool ok = false;
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

std::vector<std::string> corpusFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            auto dot = name.rfind('.');
            std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            if (name[0] != '.' && (ext == ".flac" || ext == ".mp3" || ext == ".m4a" || ext == ".ogg"))
                files.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs `command FILES...` with its output thrown away. Whatever it leaves running (the service,
// which would otherwise linger until it finds itself idle) is ended once it exits, and counted.
Timing run(const Program& program, const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>(program.command.c_str())};
    for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    Timing t;
    if (pid < 0) return t;
    ::setpgid(pid, pid);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Its orphans come to us (we are their subreaper): end them and add what they used.
    ::kill(-pid, SIGTERM);
    for (;;) {
        rusage child{};
        pid_t reaped = ::wait4(-1, &status, 0, &child);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) break;
        t.cpu += seconds(child.ru_utime) + seconds(child.ru_stime);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, rounds = 3;
    std::string corpus;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (corpus.empty()) {
            corpus = arg;
        } else if (auto eq = arg.find('='); eq != std::string::npos) {
            programs.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
        }
    }
    std::vector<std::string> files = corpus.empty() ? std::vector<std::string>() : corpusFiles(corpus);
    if (files.empty() || programs.size() < 2) {
        std::fprintf(stderr, "usage: kwmeta_pace [--runs N] [--rounds N] CORPUS NAME=COMMAND NAME=COMMAND...\n");
        return 2;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::printf("%zu files in %s; %d rounds of %d paired runs; %ld cores\n", files.size(), corpus.c_str(), rounds, runs,
                ::sysconf(_SC_NPROCESSORS_ONLN));

    struct Round {
        std::vector<double> wall, cpu;  // medians, one per program
        std::string loadBefore, loadAfter;
        double sum = 0;
    };
    std::vector<Round> results;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        Round round;
        round.loadBefore = load();
        std::vector<std::vector<double>> wall(programs.size()), cpu(programs.size());
        for (int i = 0; i < runs; ++i) {
            for (size_t k = 0; k < programs.size(); ++k) {
                size_t p = (k + size_t(i)) % programs.size();
                Timing t = run(programs[p], files);
                if (!t.ok && !failed) {
                    std::fprintf(stderr, "kwmeta_pace: %s did not read every file\n", programs[p].name.c_str());
                    failed = true;
                }
                wall[p].push_back(t.wall);
                cpu[p].push_back(t.cpu);
            }
        }
        round.loadAfter = load();
        std::printf("round %d (load %s before, %s after):", r + 1, round.loadBefore.c_str(), round.loadAfter.c_str());
        for (size_t p = 0; p < programs.size(); ++p) {
            round.wall.push_back(median(wall[p]));
            round.cpu.push_back(median(cpu[p]));
            round.sum += round.wall.back();
            std::printf("  %s %.2f s (CPU %.2f s)", programs[p].name.c_str(), round.wall[p], round.cpu[p]);
        }
        std::printf("\n");
        std::fflush(stdout);
        results.push_back(round);
    }
    const Round& quiet =
        *std::min_element(results.begin(), results.end(), [](const Round& a, const Round& b) { return a.sum < b.sum; });
    std::printf("quietest round (load %s before, %s after), medians of %d runs:\n", quiet.loadBefore.c_str(),
                quiet.loadAfter.c_str(), runs);
    for (size_t p = 0; p < programs.size(); ++p) {
        std::printf("  %-8s %6.2f s wall  %6.2f s CPU", programs[p].name.c_str(), quiet.wall[p], quiet.cpu[p]);
        if (p > 0)
            std::printf("   %s / %s: %.2fx wall, %.2fx CPU", programs[0].name.c_str(), programs[p].name.c_str(),
                        quiet.wall[0] / quiet.wall[p], quiet.cpu[0] / quiet.cpu[p]);
        std::printf("\n");
    }
    return failed ? 1 : 0;
}

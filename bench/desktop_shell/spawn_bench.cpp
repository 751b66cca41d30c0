// Spawn to first painted frame, and PSS after 10 s idle, of quellan-desktop (its start-up serving the
// test page: desktop_test_page_program) against the bare web-view tool: each program is started ten
// times and watched on the X screen until the test page's red square shows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

long pss_tree(pid_t root) {
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      if (ppid == pids[i]) pids.push_back(pid);
    }
    closedir(proc);
  }
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string word;
    while (rollup >> word) {
      if (word == "Pss:") {
        long kb;
        rollup >> kb;
        total += kb;
        break;
      }
    }
  }
  return total;
}

bool red_at(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return ((pixel >> 16) & 0xff) == 229 && ((pixel >> 8) & 0xff) == 83 && (pixel & 0xff) == 75;
}

// Milliseconds from spawn to the red square on screen; the child is left running in *child.
double first_paint(Display* display, const char* program, pid_t* child) {
  const char* argv[] = {program, nullptr};
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(child, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  while (!red_at(display, 100, 150)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
      std::fprintf(stderr, "spawn_bench: %s never painted\n", program);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void stop(Display* display, pid_t child) {
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  // Wait until the screen no longer shows the page.
  for (int i = 0; i < 5000 && red_at(display, 100, 150); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: spawn_bench <desktop_test_page_program> <bare_webview>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  double medians[2];
  long pss[2];
  for (int p = 0; p < 2; ++p) {
    std::vector<double> times;
    for (int run = 0; run < 10; ++run) {
      pid_t child;
      times.push_back(first_paint(display, argv[1 + p], &child));
      if (run == 9) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        pss[p] = pss_tree(child);
      }
      stop(display, child);
    }
    std::sort(times.begin(), times.end());
    medians[p] = (times[4] + times[5]) / 2;
  }
  std::printf("spawn to first painted frame, median of 10: quellan-desktop %.1f ms, bare tool %.1f ms (%.2fx)\n",
              medians[0], medians[1], medians[0] / medians[1]);
  std::printf("PSS after 10 s idle: quellan-desktop %ld KiB, bare tool %ld KiB (%.2fx)\n", pss[0], pss[1],
              static_cast<double>(pss[0]) / static_cast<double>(pss[1]));
  XCloseDisplay(display);
  return 0;
}

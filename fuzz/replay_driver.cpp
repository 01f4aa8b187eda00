// Runs a fuzz target without libFuzzer: every file of the corpus directory given as argument,
// then a fixed number of seeded mutations of each (bit flips, byte changes, cuts, splices).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The fuzz target is whichever one this driver is linked with. `main` reads every corpus file into
// memory before running any, so a splice can draw from any input. The fixed seed replays the same
// mutations in the same order. An input that aborts or traps ends the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus dir> [mutations per input]\n";
    return 2;
  }
  // A non-numeric or negative count gives no mutations, so only the corpus runs.
  const int mutations = argc > 2 ? std::atoi(argv[2]) : 400;
  std::vector<std::string> inputs;
  for (auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    inputs.push_back(ss.str());
  }
  std::mt19937 random(20261212);
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::size_t runs = 0;
  for (const auto& input : inputs) {
    run(input);
    ++runs;
    for (int m = 0; m < mutations; ++m) {
      std::string s = input;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // On an empty string `at` is 0, so inserts and splices still work while flips and
        // overwrites are skipped.
        const std::size_t at = s.empty() ? 0 : random() % s.size();
        switch (random() % 5) {
          case 0:
            if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (random() % 8)));
            break;
          case 1:
            if (!s.empty()) s[at] = static_cast<char>(random());
            break;
          case 2:
            s.insert(at, 1, "{}[]\":,0e-\\\xff"[random() % 13]);
            break;
          case 3:
            // `erase` stops at the string's end, so a cut near the end removes fewer bytes.
            s.erase(at, random() % 8);
            break;
          default: {
            const auto& other = inputs[random() % inputs.size()];
            // The start is inside `other` and `substr` stops at its end, so this adds at most 31
            // bytes.
            if (!other.empty()) s.insert(at, other.substr(random() % other.size(), random() % 32));
          }
        }
      }
      run(s);
      ++runs;
    }
  }
  // Printed only when no input ended the process.
  std::cout << runs << " inputs ran without a fault" << std::endl;
  return 0;
}

// The day3 puzzle solved the straightforward way, as the yardstick for day3's
// speed: std::ifstream and std::getline, one std::string per line. For valid
// input (lines of digits, LF or CRLF endings) it prints what day3 prints: the
// sum of each line's largest ordered two-digit number, up to the first empty
// line.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    std::ifstream in("./day3-input");
    if (!in) {
        std::cerr << "day3_getline: cannot read ./day3-input\n";
        return 1;
    }
    int64_t total = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // Tens digit: the leftmost largest digit before the last position;
        // units digit: the largest digit after it.
        size_t firstAt = 0;
        char first = '0';
        for (size_t i = 0; i + 1 < line.size(); i++) {
            if (line[i] > first) {
                first = line[i];
                firstAt = i + 1;
            }
        }
        char second = '0';
        for (size_t i = firstAt; i < line.size(); i++) {
            if (line[i] > second) second = line[i];
        }
        total += (first - '0') * 10 + (second - '0');
    }
    std::cout << total << '\n';
    return 0;
}

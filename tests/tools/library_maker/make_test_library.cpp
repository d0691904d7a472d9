// Writes the benchmarks' generated library into a data folder for the browser tests and the
// front-end benchmarks: several scripts, tags, collections three deep, Inbox, Reading and
// Trash rows, and times that end now, so the date groups of the view are all filled.
//
//   make_test_library DATA_FOLDER [ROWS]

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "library_fixture.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_test_library DATA_FOLDER [ROWS]\n";
        return 2;
    }
    const nt::bench::fs::path folder = argv[1];
    nt::bench::LibraryShape shape;
    if (argc == 3) {
        shape.rows = std::atoi(argv[2]);
        if (shape.rows <= 0) {
            std::cerr << "ROWS must be a positive number\n";
            return 2;
        }
    }
    std::error_code ec;
    nt::bench::fs::create_directories(folder, ec);
    if (nt::bench::fs::exists(folder / "noraltac.db")) {
        std::cerr << "a library exists already in " << folder << "\n";
        return 1;
    }
    const long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    // The generator's times count from its own epoch (1,700,000,000) in minutes per row.
    shape.time_offset = now - 1'700'000'000L - static_cast<long>(shape.rows) * 60L;
    shape.nested_collections = true;
    shape.trash_within_days = 25;
    auto connection = nt::bench::open_at(folder);
    nt::bench::generate(connection, shape);
    std::cout << "wrote " << shape.rows << " bookmarks to " << (folder / "noraltac.db").string()
              << "\n";
    return 0;
}

// Sharpens a binary PPM with libunsharp's C++ header, out of place:
//   consumer-cpp RADIUS AMOUNT THRESHOLD IN.ppm OUT.ppm
#include <unsharp.hpp>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Reads the whole picture into memory, keeps a copy as the source, and has the C++ header sharpen
// from that copy into the original buffer, which is then written out. Failures in the library and
// in parsing the numbers both arrive as exceptions.
int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cerr << "usage: " << argv[0] << " RADIUS AMOUNT THRESHOLD IN.ppm OUT.ppm\n";
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Takes exactly one whitespace byte; skipping more could swallow pixel bytes that look like
    // spaces or newlines.
    in.get();
    // Once one extraction fails the later ones do nothing, so a single test of the stream covers
    // the whole header.
    if (!in || magic != "P6" || maxval != 255) {
        std::cerr << argv[4] << ": not a binary PPM of bytes\n";
        return 1;
    }
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height) * 3);
    in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
    // A read that comes up short sets the fail bit as well as end of file.
    if (!in) {
        std::cerr << argv[4] << ": truncated\n";
        return 1;
    }
    // Out of place, from a source that is only read.
    const std::vector<std::uint8_t> source = pixels;
    // std::stof and std::stoi throw on text that is not a number or is out of range, so they sit
    // inside the try too.
    try {
        const std::ptrdiff_t stride = std::ptrdiff_t(width) * 3;
        unsharp::sharpen(unsharp::Source{source, width, height, stride, 3},
                         unsharp::Picture{pixels, width, height, stride, 3},
                         {std::stof(argv[1]), std::stoi(argv[2]), std::stoi(argv[3])});
    } catch (const std::exception& e) {
        std::cerr << argv[4] << ": " << e.what() << "\n";
        return 1;
    }
    std::ofstream out(argv[5], std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
    // Closed before the test so that an error in the final flush is seen; a file that never opened
    // fails the same test.
    out.close();
    if (!out) {
        std::cerr << argv[5] << ": cannot write it\n";
        return 1;
    }
    std::cout << "libunsharp " << unsharp::version() << "\n";
    return 0;
}

// Writes the golden pictures, as the golden outputs were made from them, as binary PPM files
// for builds that have no image library (the cross build's oculet_codec_outputs).
//
// Usage: oculet_golden_inputs GOLDEN_DIR OUT_DIR
// Reads GOLDEN_DIR/MANIFEST.tsv and ../images/NAME.png beside it; odd-sized pictures are
// cropped to the manifest's size, as the program crops camera frames. The synthetic frames
// (names starting with "formula") are built in code by the consumer and are skipped here.

#include <QImage>
#include <QString>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: oculet_golden_inputs GOLDEN_DIR OUT_DIR\n";
        return 2;
    }
    const std::string golden = argv[1], out = argv[2];
    std::ifstream manifest(golden + "/MANIFEST.tsv");
    if (!manifest) {
        std::cout << "oculet_golden_inputs: no golden outputs at " << golden
                  << ", nothing written\n";
        return 0;
    }
    mkdir(out.c_str(), 0777);
    std::string line;
    std::getline(manifest, line);  // header
    int written = 0;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string name, size;
        fields >> name >> size;
        if (name.empty() || name.rfind("formula", 0) == 0)
            continue;
        const std::string png = golden + "/../images/" + name + ".png";
        QImage image(QString::fromStdString(png));
        if (image.isNull()) {
            std::cout << "oculet_golden_inputs: " << png << " not found, " << name << " skipped\n";
            continue;
        }
        const int width = std::stoi(size.substr(0, size.find('x')));
        const int height = std::stoi(size.substr(size.find('x') + 1));
        image = image.convertToFormat(QImage::Format_RGB888).copy(0, 0, width, height);
        const std::string ppm = out + "/" + name + ".ppm";
        if (!image.save(QString::fromStdString(ppm), "PPM")) {
            std::cerr << "oculet_golden_inputs: cannot write " << ppm << "\n";
            return 1;
        }
        ++written;
    }
    std::cout << "oculet_golden_inputs: " << written << " pictures written to " << out << "\n";
    return 0;
}

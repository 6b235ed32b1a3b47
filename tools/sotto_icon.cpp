// sotto-icon: writes the tray icon's image as a 32x32 PNG (for packaging).
//   sotto-icon OUTPUT.png

#include <QImage>
#include <QString>

#include <cstdio>

#include "tray/icon.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sotto-icon OUTPUT.png\n");
        return 2;
    }
    const sotto::tray::IconImage rgba = sotto::tray::create_default_icon();
    const QImage image(rgba.data(), sotto::tray::kIconSize, sotto::tray::kIconSize, sotto::tray::kIconSize * 4,
                       QImage::Format_RGBA8888);
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "sotto-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

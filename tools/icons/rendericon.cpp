// Renders the app's SVG icon into the sized PNGs that the window uses, so that drawing
// the window's icon at start-up needs neither Qt's SVG plugins nor their libraries.
//   rendericon SVG OUTPUT-DIR SIZE...   writes OUTPUT-DIR/dereriv-SIZE.png for each size
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: rendericon SVG OUTPUT-DIR SIZE...\n");
        return 2;
    }
    for (const QString &sizeText : arguments.mid(3)) {
        const int size = sizeText.toInt();
        QImageReader reader(arguments.at(1), "svg");
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        const QString output = QStringLiteral("%1/dereriv-%2.png").arg(arguments.at(2)).arg(size);
        if (image.isNull() || !image.save(output, "png")) {
            std::fprintf(stderr, "rendericon: %s: %s\n", qPrintable(output),
                         qPrintable(reader.errorString()));
            return 1;
        }
    }
    return 0;
}

#include "oculet.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    Oculet window;
    window.show();
    return application.exec();
}

// porttester: the KORU Tester program.
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    return app.exec();
}

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <vector>

// GUI entry on Windows: split the command line by the system's rules, convert the arguments
// to the ANSI code page and hand them to main.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    LPWSTR *wideArgv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wideArgv)
        return -1;
    std::vector<char *> argv;
    argv.reserve(size_t(argc) + 1);
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, nullptr, 0, nullptr, nullptr);
        char *arg = new char[size > 0 ? size : 1]();
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, wideArgv[i], -1, arg, size, nullptr, nullptr);
        argv.push_back(arg);
    }
    argv.push_back(nullptr);
    LocalFree(wideArgv);
    const int result = main(argc, argv.data());
    for (char *arg : argv)
        delete[] arg;
    return result;
}
#endif

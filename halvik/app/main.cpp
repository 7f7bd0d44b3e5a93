// Halvik: updates the firmware of a Dedad serial reader from a package file
// lying in the program's folder, behind a black full-screen window with a
// 20-cell progress bar.
#include "app/SmartCardReader.h"
#include "app/UpdateWorker.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QTextStream>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

namespace {

const char* Version = "19.02.07";

// Builds the window and hands back the label that will show the bar. The layout makes all three
// labels children of the window, so progress stays valid only as long as the window does.
QWidget* buildWindow(QLabel*& progress)
{
    auto* window = new QWidget;
    window->setFont(QFont("ubuntu", 24, 50, false));
    window->setWindowFlags(Qt::WindowStaysOnTopHint);
    window->setGeometry(0, 0, 1024, 768);
    window->setWindowTitle("Halvik");
    window->setStyleSheet("background-color: rgb(0,0,0);color: rgb(255,255,255); border: 0px");
    auto* layout = new QVBoxLayout(window);
    auto* title = new QLabel("Halvik");
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    progress = new QLabel(ShowProgress::bar(0));
    progress->setAlignment(Qt::AlignCenter);
    progress->setStyleSheet("color: rgb(0,0,255); border: 0px");
    auto* status = new QLabel(QObject::tr("Update starting.."));
    status->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addWidget(progress);
    layout->addWidget(status);
    return window;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QThread::currentThread()->setObjectName("Main");
    QApplication::setApplicationVersion(Version);
    QTextStream out(stdout);
    QTextStream err(stderr);
    out << "\n\n"
        << QString(58, '-') << "#PROGRAM_VERSION;" << QFileInfo(QApplication::applicationFilePath()).fileName() << ";"
        << Version << "\n"
        << "Create information screen" << Qt::endl;

    QLabel* progress = nullptr;
    QWidget* window = buildWindow(progress);
    window->show();

    // The package name is required, while the port may be left out and is then searched for. The
    // event loop has not started here, so returning ends the program directly.
    if (argc < 2) {
        err << "ERROR : command string not have arguments. Example : " << "\n"
            << "./" << argv[0] << " 'reader_version_file_name.mfh' 'reader_port' " << "\n";
        err.flush();
        return 2;
    }

    const UpdateTiming timing = UpdateTiming::fromEnvironment();
    // Passes to the worker, which deletes it; it must not be deleted here.
    auto* reader = new SmartCardReader;
    auto* worker = new UpdateWorker(reader, QApplication::arguments(), QApplication::applicationDirPath(), timing,
                                    UpdateWorker::portsFromEnvironment());
    auto* workerThread = new QThread;
    workerThread->setObjectName("WorkerThread");
    // Moved before the thread starts, so that detectReader() and its waits run there and the
    // window stays responsive. An object with a parent could not be moved.
    worker->moveToThread(workerThread);
    auto* show = new ShowProgress(timing);
    auto* showThread = new QThread;
    showThread->setObjectName("ShowThread");
    show->moveToThread(showThread);

    // Everything is wired before the threads start: a worker that fails at
    // once must still reach quit().
    QObject::connect(workerThread, SIGNAL(started()), worker, SLOT(detectReader()));
    // Emitted in another thread, the signal is queued for the main thread, so a quit sent before
    // exec() is running is not lost. This path serves a missing package or reader.
    QObject::connect(worker, &UpdateWorker::quitApp, &app, &QApplication::quit);
    // Connections written with SIGNAL and SLOT are matched by text at run time: a signature
    // changed in the header still compiles, but the connection fails with just a warning.
    QObject::connect(worker, SIGNAL(s_StartShow(qint64)), show, SLOT(initShowProgress(qint64)));
    QObject::connect(worker, SIGNAL(s_EndShow()), show, SLOT(endShowProgress()));
    // Queued to the main thread, the only one allowed to touch widgets.
    QObject::connect(show, SIGNAL(s_ShowProgress(QString)), progress, SLOT(setText(QString)));
    // The usual way out, after the full bar has been shown, whether the update finished, was not
    // needed or ran out of time.
    QObject::connect(show, &ShowProgress::s_quitApp, &app, &QApplication::quit);
    showThread->start();
    workerThread->start(QThread::InheritPriority);

    // The worker threads are left running; the process ends with them.
    return app.exec();
}

// Entry point of the Standalone application. The same executable also serves as the web view's
// child process, so the child's arguments are checked before the JUCE application starts; then,
// while the process still has one thread, it forks the server that checks model files.

#include "workers/AbandonedWork.h"
#include "modelcheck/ModelCheckServer.h"
#include "webview/WebViewChild.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

juce::JUCEApplicationBase* juce_CreateApplication();

extern "C" int main (int argc, char* argv[])
{
    calbrix_webview::runChildProcessIfRequested (argc, argv);
    ModelCheckServer::startFromMain (argc, argv);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const auto code = juce::JUCEApplicationBase::main (argc, (const char**) argv);

   #if JUCE_CHECK_MEMORY_LEAKS
    // The leak detector reports from the static destructors.
    return AbandonedWork::exitCode (code);
   #else
    // The framework has shut down: the window, the editor and the processor are gone, the audio
    // device is closed and the settings file is written (the log is written line by line). The
    // static destructors that are left keep nothing, and they are slow: the model runtime takes its
    // operator registry apart entry by entry, copying the pages it shares with the model-checking
    // keeper as it writes them: 0.15 s idle, most of a second on a loaded machine.
    std::fflush (nullptr);
    std::_Exit (code);
   #endif
}

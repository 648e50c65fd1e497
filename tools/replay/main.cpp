// quorvel-replay: the host application of the demo. It replays a recorded track (GPX or CSV)
// through the framework in virtual time, as a phone running a host application would over that
// day, and reports what the framework tracked, delivered and sent (see usageText()).
//
// The program runs as a supervisor; each launch of the host application (the first one, and each
// relaunch after a kill in the scenario) is a child process of this same program started with the
// internal arguments "--launch FILE"; so is the continuous-tracking baseline ("--baseline FILE"),
// which runs beside the launches.
#include <iostream>
#include <string>
#include <vector>

#include "Baseline.h"
#include "Interruption.h"
#include "Launch.h"
#include "ReplayOptions.h"
#include "Supervisor.h"
#include "platform/runtime/Utf8.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--launch") {
        quorvel::replay::interruption::holdIfAsked("launch");
        quorvel::replay::interruption::quitWithoutCoreDump();
        return quorvel::replay::runLaunch(args[1]);
    }
    if (args.size() == 2 && args[0] == "--baseline") {
        quorvel::replay::interruption::holdIfAsked("baseline");
        quorvel::replay::interruption::quitWithoutCoreDump();
        return quorvel::replay::runBaselineProcess(args[1]);
    }
    std::string error;
    auto options = quorvel::replay::parseOptions(args, &error);
    if (!options) {
        // One line naming the problem, as command-line tools do; the options are in --help.
        std::cerr << "quorvel-replay: " << quorvel::platform::shownText(error)
                  << " (see quorvel-replay --help)\n";
        return 2;
    }
    if (options->help) {
        std::cout << quorvel::replay::usageText();
        return 0;
    }
    return quorvel::replay::runReplay(*options);
}

// The service state model's side of the pipe: the rules that fold a generic
// message into the state, and the snapshot a new client receives. They live
// with the transport, whose codes and messages they read, while the model
// itself stays below it and offers them its changes in its own terms.
#pragma once

#include <memory>

class PipeMessage;
class ServiceState;
class StatePipeMessage;

// Folds one generic message into the state by its code; codes without a
// rule change nothing. Uses the code, value64, value2 and the text. The
// start of an internal restore reads the option showinternalrestores, so
// the options section must exist (InitOptionsSettings).
void ApplyPipeMessage(ServiceState& state, const PipeMessage& message);

// Replaces the state's texts, counters and flags with a snapshot's, read in
// the order ServiceStateToPipeMessage writes them; a shorter list leaves the
// missing texts empty and counters 0, a longer one's further entries are
// ignored. The backup's and the restore's meters start afresh (a reset that
// is not forced) and their five rates go to 0; the bandwidth test's meter
// and rate stay while the snapshot shows the test the state follows, so a
// snapshot in the middle of a test keeps its rate.
void AssignPipeMessage(ServiceState& state, const StatePipeMessage& snapshot);

// A new snapshot of the state's texts, counters and flags.
std::unique_ptr<StatePipeMessage> ServiceStateToPipeMessage(const ServiceState& state);

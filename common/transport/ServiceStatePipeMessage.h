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

// A new snapshot of the state's texts, counters and flags.
std::unique_ptr<StatePipeMessage> ServiceStateToPipeMessage(const ServiceState& state);

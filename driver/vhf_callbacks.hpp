// The callbacks every pad's virtual HID device is created with. Their context is the pad's
// slot; each takes only the state lock, and completes its operation after releasing it.
#pragma once

#include "driver/context.hpp"

namespace ombrafell_driver {

// The callback table for a pad; the feature callbacks only with `features`.
framework::VhfCallbacks vhf_callbacks(bool features);

// Whether a pad of the model, with or without the effects flag, answers feature reports.
bool answers_features(std::uint16_t model, bool effects);

void ready_for_next_read_report(void* context);
void get_input_report(void* context, framework::OperationHandle operation, framework::TransferPacket* packet);
void write_report(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet);
void get_feature(void* context, framework::OperationHandle operation, framework::TransferPacket* packet);
void set_feature(void* context, framework::OperationHandle operation, const framework::TransferPacket* packet);
void cleanup(void* context);

}  // namespace ombrafell_driver

#pragma once
// `ostrand doctor [HOST]`: the doctor arguments read into a job and handed to the speed check's
// doctor run.

#include "cli/parse/args.hpp"
#include "platform/error.hpp"
#include "speedcheck/doctor.hpp"

namespace ostrand::cli {

// The job of these arguments: the size read ("--size must be more than zero" for none), every
// other value as given.
Result<speedcheck::DoctorJob> doctor_job(const DoctorArgs& args);

Result<void> doctor_command(DoctorArgs args);

}  // namespace ostrand::cli

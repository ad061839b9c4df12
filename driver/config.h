// The run's one configuration record and its defaults. The record's type is
// in host/run_config.h, where the run tuning reaches it without climbing.
#ifndef KYVANE_DRIVER_CONFIG_H
#define KYVANE_DRIVER_CONFIG_H

#include "host/run_config.h"

// The one configuration record of the run, statically set to the defaults.
extern config_t config;
// A pristine copy of the defaults.
extern const config_t config_defaults;

#endif

// GET: reads every source's volume, pan and fade state from NIMBA and prints the rows and
// columns that its filter words ask for.
#include "mixctl.h"
#include "text.h"

SourceStatus source_status[SOURCE_COUNT];

// Asks NIMBA for the state of every source; 1 at the first refused call, with *error set.
static uint16_t query_sources(uint16_t* error) {
  for (uint16_t source = 0; source < SOURCE_COUNT; source++) {
    SourceStatus& row = source_status[source];
    driver_regs.ax = source;  // AX: the source number
    if (aux_call(AUX_GET_VOLUME, error)) {
      return 1;
    }
    row.volume = driver_regs.ax;
    if (source == SOURCE_MIC) {
      break;
    }
    driver_regs.ax = source;  // AX: the source number
    if (aux_call(AUX_GET_ACTION_STATE, error)) {
      return 1;
    }
    row.fading = driver_regs.ax == ACTION_FADE ? 1 : 0;
    row.panning = driver_regs.ax == ACTION_PAN ? 1 : 0;
    if (row.panning) {
      driver_regs.ax = source;  // AX: the source number
      if (aux_call(AUX_GET_PAN_POSITION, error)) {
        return 1;
      }
      row.pan_position = driver_regs.ax;
    }
  }
  return 0;
}

// The columns and rows one GET shows.
struct Filter {
  bool all_sources;
  bool all_effects;
  bool show[3];  // by effect_names index: fade, pan, volume
};

static bool shows(const Filter& filter, int16_t effect) {
  return filter.all_effects || filter.show[effect];
}

static void print_row(uint16_t source, const Filter& filter) {
  const SourceStatus& row = source_status[source];
  char name[NAME_COPY_SIZE];
  plat_printf("%-6s - ", source_names[source]);
  if (shows(filter, EFFECT_VOLUME)) {
    if (source == SOURCE_MIC) {
      plat_printf("V:%-3d ", reg_signed(row.volume));
    } else {
      plat_printf("L:%-3d R:%-3d ", static_cast<int>(reg_high(row.volume)),
                  static_cast<int>(reg_low(row.volume)));
    }
  }
  if (source != SOURCE_MIC && shows(filter, EFFECT_PAN)) {
    char position[NAME_COPY_SIZE] = "";
    if (row.panning) {
      plat_snprintf(position, sizeof position, "(%d) ", reg_signed(row.pan_position));
    }
    upper_copy(name, on_off_names[row.panning]);
    plat_printf("PAN:%-3s %s", name, position);
  }
  if (source != SOURCE_MIC && shows(filter, EFFECT_FADE)) {
    upper_copy(name, on_off_names[row.fading]);
    plat_printf("FADE:%-3s", name);
  }
  plat_printf("\n");
}

uint16_t cmd_get(uint16_t, uint16_t* error, char* message) {
  // Each GET lists only the sources that it names itself.
  for (uint16_t source = 0; source < SOURCE_COUNT; source++) {
    source_status[source].selected = 0;
  }
  if (query_sources(error)) {
    return 1;
  }
  Filter filter = {true, true, {false, false, false}};
  while (*arg_cursor != nullptr) {
    last_index = lookup_keyword(source_names, *arg_cursor);
    if (last_index >= 0) {
      source_status[last_index].selected = 1;
      filter.all_sources = false;
      arg_cursor++;
      continue;
    }
    last_index = lookup_keyword(effect_names, *arg_cursor);
    if (last_index < 0) {
      break;
    }
    filter.show[last_index] = true;
    filter.all_effects = false;
    arg_cursor++;
  }
  if (quiet) {
    return 0;
  }
  for (uint16_t source = 0; source < SOURCE_COUNT; source++) {
    if (!filter.all_sources && !source_status[source].selected) {
      continue;
    }
    if (source == SOURCE_MIC && !shows(filter, EFFECT_VOLUME)) {
      continue;
    }
    print_row(source, filter);
  }
  message[0] = '\b';
  message[1] = '\0';
  return 0;
}

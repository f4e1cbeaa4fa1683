// Usage events of the graphical installations, sent through the backend.
import { invoke } from '../bridge/index.js'

/** Sends a usage event; a failure is written to the console and otherwise ignored. */
export async function trackEvent(name, additionalData) {
  const args = additionalData === undefined ? { name } : { name, additionalData }
  try {
    await invoke('track_event_command', args)
  } catch (error) {
    console.error(`Failed to send usage event "${name}":`, error)
  }
}

/** Seconds since a start time in milliseconds, with fractions. */
export function secondsSince(start, now = Date.now()) {
  return start == null ? 0 : (now - start) / 1000
}

/**
 * The outcome of one run is reported once: the first final event (success
 * or failure) of a run sends its usage event, later ones of the same run do
 * not. `begin` starts a new run.
 */
export function createRunReport() {
  let reported = false
  return {
    begin() {
      reported = false
    },
    /** True the first time it is called in a run. */
    claim() {
      if (reported) return false
      reported = true
      return true
    },
    get reported() {
      return reported
    },
  }
}

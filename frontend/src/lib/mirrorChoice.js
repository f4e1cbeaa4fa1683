// Choice of a download mirror in the wizard: the options a mirror kind
// offers and the automatic switch to the fastest one.

/**
 * The options of one mirror kind of the mirrors store: one per measured
 * entry (ping = latency, null when it did not answer) or, before any
 * measurement, one per candidate address without a ping (undefined). A
 * latency of 0 is a mirror that answered within the first millisecond.
 */
const measured = (ping) => typeof ping === 'number' && Number.isFinite(ping) && ping >= 0

export function mirrorOptions(mirror) {
  const entries = Array.isArray(mirror?.entries) ? mirror.entries : []
  if (entries.length > 0) {
    return entries.map((entry) => ({
      value: entry.url,
      label: entry.url,
      ping: measured(entry.latency) ? entry.latency : null,
    }))
  }
  const urls = Array.isArray(mirror?.urls) ? mirror.urls : []
  return urls.map((url) => ({ value: url, label: url, ping: undefined }))
}

/**
 * The choice of a kind once its options are known: the choice already made,
 * else the backend's current setting, else the first option, else none ('').
 */
export function initialChoice(current, backendChoice, options) {
  if (current) return current
  if (backendChoice) return backendChoice
  return options[0]?.value ?? ''
}

/**
 * The automatic choice: the option with the lowest measured ping (the later
 * one on a tie) when it is faster than the current choice; a current choice
 * without a measured ping counts as infinitely slow.
 */
export function autoChoice(options, current) {
  let best = null
  for (const option of options) {
    if (measured(option.ping) && (best === null || option.ping <= best.ping)) best = option
  }
  if (best === null) return current
  const chosen = options.find((option) => option.value === current)
  const currentPing = chosen && measured(chosen.ping) ? chosen.ping : Infinity
  return best.ping < currentPing ? best.value : current
}

/** Whether an option shows "Timeout" in place of its ping: measured, but no answer. */
export const isTimeout = (option) => option.ping !== undefined && !measured(option.ping)

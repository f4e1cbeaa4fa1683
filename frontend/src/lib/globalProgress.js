// Rules of the progress panel (components/GlobalProgress.vue): its message
// line, its estimate of the remaining time and its colours.

/**
 * The remaining time at `percentage` after `elapsedMs`, as "3m 0s" or "45s",
 * assuming the rate so far holds; empty outside 0 < percentage < 100 or
 * before any time has passed.
 */
export function remainingTimeText(percentage, elapsedMs) {
  if (!(percentage > 0 && percentage < 100) || !(elapsedMs > 0)) return ''
  const rate = percentage / elapsedMs
  const remaining = (100 - percentage) / rate
  const minutes = Math.floor(remaining / 60000)
  const seconds = Math.floor((remaining % 60000) / 1000)
  return minutes > 0 ? `${minutes}m ${seconds}s` : `${seconds}s`
}

/** A percentage held to 0..100; null for a value that is not a number. */
export function clampPercentage(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return null
  return Math.min(100, Math.max(0, value))
}

/**
 * The message line after an event: its message (with " - " and the detail
 * when there is one), else the stage's own text from `stageText(stage)`,
 * else the current line.
 */
export function progressMessageOf({ message, detail, stage } = {}, current, stageText) {
  if (message) return detail ? `${message} - ${detail}` : String(message)
  if (stage) return stageText(stage)
  return current
}

const BAR_COLOURS = Object.freeze({
  primary: '#E8362D',
  success: '#52c41a',
  warning: '#faad14',
  error: '#ff4d4f',
  info: '#1290d8',
})

/** Bar and rail colours of a colour scheme; an unknown scheme looks like "primary". */
export function progressColours(scheme) {
  return {
    bar: Object.hasOwn(BAR_COLOURS, scheme) ? BAR_COLOURS[scheme] : BAR_COLOURS.primary,
    rail: scheme === 'error' ? '#ffccc7' : '#f0f0f0',
  }
}

/** State of step `index` of the step bar at the current `step`. */
export function stepState(index, step) {
  if (index < step) return 'finish'
  return index === step ? 'process' : 'wait'
}

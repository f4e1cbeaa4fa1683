// The percentage a screen shows for the "installation-progress" events of
// one run: it never falls during the run (an event below the highest value
// so far is shown at that value). Every event is shown, in the order it came.

/** Whether an event ends a run with success: any stage but "error" at 100 %. */
export function isFinalEvent(payload) {
  return payload?.stage !== 'error' && typeof payload?.percentage === 'number' && payload.percentage >= 100
}

const isNumber = (value) => typeof value === 'number' && !Number.isNaN(value)

export function createProgressOrder() {
  let highest = 0

  return {
    /**
     * The event to show for one arriving event: its percentage never below
     * one shown before; `reportedPercentage` keeps the event's own value.
     */
    take(payload) {
      const event = payload ?? {}
      if (isNumber(event.percentage)) highest = Math.max(highest, event.percentage)
      return { ...event, percentage: highest, reportedPercentage: event.percentage }
    },
    /** A new run: the bar back at 0. */
    reset() {
      highest = 0
    },
  }
}

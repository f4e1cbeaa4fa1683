// The order in which a screen shows the "installation-progress" events of
// one run. The backend reports each stage on its own scale, and its tool
// setup closes every single tool with an event at the top of the tools band
// ("All tools downloaded"), followed by the next tool's start lower down.
// Shown as they come, the bar would jump back and forth and the closing text
// would appear after every tool. Here:
//   - the percentage shown never falls during a run (an event below the
//     highest value so far is shown at that value);
//   - an event of the tools stage at the top of the tools band is held back:
//     another tools event after it means only one tool was done, and the held
//     one is dropped; an event of any other stage means the tools are all
//     done, and the held one is shown first, once.

/** Highest percentage of the tools stage: where the tool setup reports a closed tool. */
export const TOOLS_BAND_TOP = 89

/** Whether an event ends a run with success: any stage but "error" at 100 %. */
export function isFinalEvent(payload) {
  return payload?.stage !== 'error' && typeof payload?.percentage === 'number' && payload.percentage >= 100
}

export function createProgressOrder() {
  let highest = 0
  let held = null

  const rise = (payload) => {
    const percentage = typeof payload.percentage === 'number' && !Number.isNaN(payload.percentage) ? payload.percentage : highest
    highest = Math.max(highest, percentage)
    return { ...payload, percentage: highest, reportedPercentage: payload.percentage }
  }

  return {
    /**
     * The events to show for one arriving event, oldest first: none (it is
     * held), the event itself, or the held event followed by it. Their
     * percentages never fall below one shown before; `reportedPercentage`
     * keeps the event's own value.
     */
    take(payload) {
      const event = payload ?? {}
      if (event.stage === 'tools' && event.percentage === TOOLS_BAND_TOP) {
        held = event
        return []
      }
      const shown = []
      if (held && event.stage !== 'tools' && event.stage !== 'error') shown.push(rise(held))
      held = null
      shown.push(rise(event))
      return shown
    },
    /** A new run: nothing held, the bar back at 0. */
    reset() {
      highest = 0
      held = null
    },
  }
}

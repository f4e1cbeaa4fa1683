// The percentage a screen shows for the "installation-progress" events of
// one run. The backend reports each stage on its own scale: a version's own
// work (its clone, tool setup and Python environment) counts from 0 to 95
// again for every version of a batch, and for the version a repair installs
// anew, while the run's own events (the start and end of each version, the
// registry, the final event) count on the whole run's scale. Here:
//   - a screen that knows its run's versions (from "installation-plan", or
//     as the one version of a repair) shows each version's own events in
//     that version's share of the whole bar;
//   - the percentage shown never falls during a run (an event below the
//     highest value so far is shown at that value).
// Every event is shown, in the order it came.

/** Share of the whole bar that a batch gives its versions: 0 to 90, the rest is the registry and the end. */
const BATCH_SHARE = 90
/** Share of a repair's bar that the reinstallation of its version takes: after the look-up, before the registry. */
const REPAIR_BAND = Object.freeze({ start: 35, end: 90 })

/** Whether an event ends a run with success: any stage but "error" at 100 %. */
export function isFinalEvent(payload) {
  return payload?.stage !== 'error' && typeof payload?.percentage === 'number' && payload.percentage >= 100
}

/** Start and end on the whole bar of version `index` of `total`, as the backend counts them. */
export function versionBand(index, total) {
  return { start: Math.floor((BATCH_SHARE * index) / total), end: Math.floor((BATCH_SHARE * (index + 1)) / total) }
}

const isNumber = (value) => typeof value === 'number' && !Number.isNaN(value)

export function createProgressOrder() {
  let highest = 0
  // The version whose work is under way: its band on the whole bar, and
  // whether its own events have begun ("opening" until the run's event that
  // starts it, "inside" until the run's event that ends it).
  let band = null
  let phase = 'none'

  /** The event's percentage on the whole bar, and whether it is the success that ends its version. */
  const place = (event) => {
    const percentage = event.percentage
    if (!band || !isNumber(percentage) || event.stage === 'error') return { placed: percentage, endsVersion: false }
    if (phase === 'opening') {
      // The run starts the version with a "download" event at the band's start.
      if (event.stage === 'download' && percentage === band.start) phase = 'inside'
      return { placed: percentage, endsVersion: false }
    }
    if (phase === 'inside') {
      // ... and ends it with its success at the band's end.
      if ((event.stage === 'configure' || event.stage === 'complete') && percentage === band.end) {
        phase = 'none'
        band = null
        return { placed: percentage, endsVersion: true }
      }
      const own = Math.min(Math.max(percentage, 0), 100)
      return { placed: Math.floor(band.start + (own * (band.end - band.start)) / 100), endsVersion: false }
    }
    return { placed: percentage, endsVersion: false }
  }

  return {
    /**
     * The event to show for one arriving event: its percentage placed on the
     * whole bar and never below one shown before; `reportedPercentage`
     * keeps the event's own value; `endsVersion` is true for the success
     * event of the version under way (in either stage the run sends it).
     */
    take(payload) {
      const event = payload ?? {}
      const { placed, endsVersion } = place(event)
      if (isNumber(placed)) highest = Math.max(highest, placed)
      return { ...event, percentage: highest, reportedPercentage: event.percentage, endsVersion }
    },
    /** An "installation-plan": with an index, that version's work is next. */
    plan(payload) {
      const total = payload?.total_versions
      const index = payload?.current_version_index
      if (!Number.isInteger(total) || total < 1 || !Number.isInteger(index) || index < 0 || index >= total) return
      band = versionBand(index, total)
      phase = 'opening'
    },
    /** The run is a repair: its version's work is next. */
    repair() {
      band = { ...REPAIR_BAND }
      phase = 'opening'
    },
    /** A new run: the bar back at 0, no version under way. */
    reset() {
      highest = 0
      band = null
      phase = 'none'
    },
  }
}

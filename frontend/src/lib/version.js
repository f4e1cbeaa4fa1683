/**
 * Major, minor and patch of a version text: one leading "v" or "V" is dropped,
 * the text is split at "." and each of the first three parts is read as a
 * number; a missing part or one that is not a number counts as 0.
 */
export function versionParts(text) {
  const parts = String(text ?? '').replace(/^[vV]/, '').split('.')
  return [0, 1, 2].map((i) => {
    const part = parts[i]
    if (part === undefined || !/^\d+$/.test(part.trim())) return 0
    return Number(part.trim())
  })
}

/** True when `latest` is a newer version than `current`; equal is not newer. */
export function isNewerVersion(latest, current) {
  const a = versionParts(latest)
  const b = versionParts(current)
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return a[i] > b[i]
  }
  return false
}

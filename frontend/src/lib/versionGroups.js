// The framework versions offered by the wizard, in the groups it shows them.

/**
 * Splits the entries of `get_tarvik_versions` into the four groups, in list
 * order: stable, old stable, pre-release and the development branch (the
 * first entry marked as master only).
 */
export function versionGroups(entries) {
  const list = Array.isArray(entries) ? entries : []
  const master = list.find((entry) => entry.is_master === true)
  return {
    stable: list.filter((e) => e.category === 'stable' && e.is_master !== true && e.old !== true),
    oldStable: list.filter((e) => e.category === 'stable' && e.is_master !== true && e.old === true),
    preRelease: list.filter((e) => e.category === 'pre_release' && e.is_master !== true),
    development: master ? [master] : [],
  }
}

/** The names the settings hold already (`selected`), in list order. */
export const preselectedVersions = (entries) =>
  (Array.isArray(entries) ? entries : []).filter((e) => e.selected === true).map((e) => e.name)

/**
 * The look of a chosen version's pill: 'error' (red) for "master", 'warning'
 * (amber) for a pre-release, 'success' (green) otherwise.
 */
export function versionPillType(name, entries) {
  if (name === 'master') return 'error'
  const entry = (Array.isArray(entries) ? entries : []).find((e) => e.name === name)
  return entry?.pre_release === true ? 'warning' : 'success'
}

// Per-version selections of the wizard's feature and tool steps: which
// items are required, how a saved selection merges in, and the summary.

/** A tool is required when it is always installed, optional when installed on request. */
export const TOOL_KIND = Object.freeze({
  itemsKey: 'tools',
  isRequired: (tool) => tool?.install === 'always',
  isOptional: (tool) => tool?.install === 'on_request',
})

/** A feature is required when it is not optional; every other feature is optional. */
export const FEATURE_KIND = Object.freeze({
  itemsKey: 'features',
  isRequired: (feature) => feature?.optional === false,
  isOptional: (feature) => feature?.optional !== false,
})

const itemsOf = (version, kind) => (Array.isArray(version?.[kind.itemsKey]) ? version[kind.itemsKey] : [])

/** Names of the version's required items, in list order. */
export const requiredNames = (version, kind) =>
  itemsOf(version, kind).filter(kind.isRequired).map((item) => item.name)

/** Names of every item of the version, in list order. */
export const allNames = (version, kind) => itemsOf(version, kind).map((item) => item.name)

/** Names in order with every later repeat left out. */
export const uniqueNames = (names) => [...new Set(names)]

/**
 * The starting selection: each version's required names, followed, for a
 * version that the saved map names, by its saved names (each name once, at
 * its first place). Saved versions that are not offered are ignored.
 */
export function initialSelection(versions, kind, saved) {
  const map = {}
  for (const version of Array.isArray(versions) ? versions : []) {
    map[version.version] = requiredNames(version, kind)
  }
  if (saved && typeof saved === 'object') {
    for (const [name, names] of Object.entries(saved)) {
      if (!Object.hasOwn(map, name) || !Array.isArray(names)) continue
      map[name] = uniqueNames([...map[name], ...names])
    }
  }
  return map
}

/** The list with `name` removed when present, appended when absent. */
export function toggleName(list, name) {
  return list.includes(name) ? list.filter((n) => n !== name) : [...list, name]
}

/** Whether every version's list holds all its required names. */
export function requiredAllChosen(versions, kind, selection) {
  return (Array.isArray(versions) ? versions : []).every((version) => {
    const chosen = selection[version.version] ?? []
    return requiredNames(version, kind).every((name) => chosen.includes(name))
  })
}

/** Per version "name: chosen/total", joined by ", ", for the summary line. */
export function selectionDetails(versions, kind, selection) {
  return (Array.isArray(versions) ? versions : [])
    .map((version) => {
      const chosen = (selection[version.version] ?? []).length
      return `${version.version}: ${chosen}/${itemsOf(version, kind).length}`
    })
    .join(', ')
}

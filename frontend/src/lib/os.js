/** Operating-system kind of a backend system name: linux, macos, windows or unknown. */
export function normalizeOs(name) {
  if (!name) return 'unknown'
  const text = String(name).toLowerCase()
  if (text.includes('windows') || text === 'win') return 'windows'
  if (text.includes('mac') || text.includes('darwin')) return 'macos'
  if (text.startsWith('linux')) return 'linux'
  return 'unknown'
}

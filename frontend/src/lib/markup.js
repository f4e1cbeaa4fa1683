/**
 * Splits a message text into runs for display without markup from data:
 * plain text, placeholders and `<strong>` sections (which hold text and
 * placeholders). The only markup a message may carry is <strong>...</strong>.
 * Returns a list of { bold, parts }, where parts are { text } or { name }.
 */
export function markupRuns(message) {
  const runs = []
  const pattern = /<strong>([\s\S]*?)<\/strong>/g
  let last = 0
  for (let m = pattern.exec(message); m; m = pattern.exec(message)) {
    if (m.index > last) runs.push({ bold: false, parts: placeholderParts(message.slice(last, m.index)) })
    runs.push({ bold: true, parts: placeholderParts(m[1]) })
    last = pattern.lastIndex
  }
  if (last < message.length) runs.push({ bold: false, parts: placeholderParts(message.slice(last)) })
  return runs
}

/** Splits a text at its `{name}` placeholders. */
export function placeholderParts(text) {
  const parts = []
  const pattern = /\{(\w+)\}/g
  let last = 0
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > last) parts.push({ text: text.slice(last, m.index) })
    parts.push({ name: m[1] })
    last = pattern.lastIndex
  }
  if (last < text.length) parts.push({ text: text.slice(last) })
  return parts
}

/** Escapes a value for use inside HTML text. */
export function escapeMarkup(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

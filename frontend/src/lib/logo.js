// The maker's mark, drawn by us: a ring broken at the upper right with a dot
// in the gap. Returned as an image address so it carries alternative text.
export const LOGO_RED = '#E8362D'
export const LOGO_LIGHT = '#efefef'

export function logoSvg(color) {
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
    `<path d="M48.6 12.7A26 26 0 1 0 57 30" fill="none" stroke="${color}" stroke-width="9" stroke-linecap="round"/>` +
    `<circle cx="55" cy="13" r="5.5" fill="${color}"/>` +
    '</svg>'
  )
}

export function logoUrl(color) {
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(logoSvg(color))
}

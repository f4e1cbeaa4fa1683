// Long addresses (mirror URLs, folders) wrap at their separators, never in
// the middle of a name: the text is cut after every "/" and before every
// "." and "-", and a line may break only between those pieces.

/** The pieces of `text` between which a line may break; joined they give the text again. */
export function addressPieces(text) {
  const value = String(text ?? '')
  return value.split(/(?<=\/)|(?=[.-])/).filter((piece) => piece !== '')
}

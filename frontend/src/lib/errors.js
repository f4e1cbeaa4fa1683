/** A rejection or error as text: the text itself, an error's message, or the value written out. */
export const errorText = (error) => (typeof error === 'string' ? error : String(error?.message ?? error))

// The UI kit's own accent is the brand red, not its green: every component
// that takes the kit's primary colour (inputs, spinners, steps, radios…)
// shows red. The buttons' colours are fixed in styles/main.css.
export const themeOverrides = Object.freeze({
  common: {
    primaryColor: '#DC3129',
    primaryColorHover: '#C8281F',
    primaryColorPressed: '#B8241C',
    primaryColorSuppl: '#C8281F',
  },
})

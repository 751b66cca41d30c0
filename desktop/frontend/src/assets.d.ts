// Declarations for imports the bundler resolves itself: stylesheets are side-effect imports.
declare module '*.css';

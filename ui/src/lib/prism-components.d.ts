// The highlighter's grammar files only register themselves on the core.
declare module 'prismjs/components/*';

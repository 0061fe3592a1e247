// Insert and unlink, written once for every intrusive list of the
// supervisor: the service table and the two need chains of each record. An
// item holds the next item and the address of the pointer that points at it
// (the head, or the previous item's next), so it unlinks itself without a
// walk and without knowing which list head it hangs from.
#pragma once

template <class T, T* T::*next, T** T::*back>
struct IntrusiveList {
    // Lists run newest first: a new item goes to the head.
    static void push_front(T*& head, T* item)
    {
        item->*next = head;
        item->*back = &head;
        if (head)
            head->*back = &(item->*next);
        head = item;
    }

    static void unlink(T* item)
    {
        if (T* following = item->*next)
            following->*back = item->*back;
        *(item->*back) = item->*next;
    }
};
